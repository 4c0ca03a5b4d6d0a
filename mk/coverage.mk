# ---- Coverage ----
# A copy of the tree (build-cov/tree, like the sanitizer copy) built by
# node-gyp with gcc's --coverage, its native tests linked with the failure
# wrappers of the sanitizer builds (the cipher's and the random source's
# failures are reached only through them); the native tests and the
# JavaScript suite run in it, then gcovr (test/coverage.sh) reports source/
# and sim/ apart: line and branch coverage per file and the lines not reached
# (branches of exception paths that the compiler adds behind every call that
# may throw are left out of the branch count).

COV_PACKAGES := gcovr
COV_TREE := build-cov/tree
# gcc's run-time (libgcov.a) is linked into every library; kept inside each,
# so that the addon built for coverage exports what the shipped one does
# (test/linkage.test.js holds it to that) and each library writes its own
# counts.
COV_LDFLAGS := --coverage -Wl,--exclude-libs,libgcov.a

.PHONY: coverage

.stamp-coverage-packages:
	$(call need_packages,$(COV_PACKAGES))

$(COV_TREE)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call copy_tree,$(COV_TREE))
	@cd $(COV_TREE) && CXXFLAGS=--coverage LDFLAGS='$(COV_LDFLAGS)' '$(CURDIR)/$(NODE_GYP)' configure \
	  --nodedir='$(NODEDIR)' -- -Dkestrin_dev=1 \
	  -Dkestrin_test_ldflags='$(foreach f,$(SAN_WRAP),-Wl,--wrap=$(f))' >/dev/null 2>&1 && \
	  CXXFLAGS=--coverage LDFLAGS='$(COV_LDFLAGS)' '$(CURDIR)/$(NODE_GYP)' build --nodedir='$(NODEDIR)' -j 2 \
	  >build/last-build.log 2>&1 || { cat build/last-build.log; exit 1; }
	@touch $@

coverage: .stamp-coverage-packages $(COV_TREE)/.built
	@find $(COV_TREE)/build -name '*.gcda' -delete
	cd $(COV_TREE) && build/Release/kestrin_native_tests --gtest_brief=1
	cd $(COV_TREE) && node --test --test-concurrency=$(TEST_CONCURRENCY) $(JS_TESTS)
	@test/coverage.sh $(COV_TREE)
