# ---- Coverage ----
# A copy of the tree (build-cov/tree, like the sanitizer copies) built by
# node-gyp with -Dkestrin_coverage=1 (gcc's --coverage), its native tests
# linked with the failure wrappers of the sanitizer builds (the cipher's and
# the random source's failures are reached only through them); the native tests and the
# JavaScript suite run in it, then gcovr (test/coverage.sh) reports source/
# and sim/ apart: line and branch coverage per file and the lines not reached
# (branches of exception paths that the compiler adds behind every call that
# may throw are left out of the branch count).

COV_PACKAGES := gcovr
COV_TREE := build-cov/tree

.PHONY: coverage

.stamp-coverage-packages:
	$(call need_packages,$(COV_PACKAGES))

$(COV_TREE)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call gyp_variant,$(COV_TREE),-Dkestrin_coverage=1 -Dkestrin_wrapped_crypto=1)
	@touch '$@'

coverage: .stamp-coverage-packages $(COV_TREE)/.built
	@find $(COV_TREE)/build -name '*.gcda' -delete
	cd $(COV_TREE) && build/Release/kestrin_native_tests --gtest_brief=1
	cd $(COV_TREE) && node --test --test-concurrency=$(TEST_CONCURRENCY) $(JS_TESTS)
	@test/coverage.sh $(COV_TREE)
