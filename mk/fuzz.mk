# ---- Fuzzing ----
# libFuzzer harnesses (clang 14): binding.gyp's fuzz targets, built with
# -Dkestrin_fuzz=1 (the fuzzer's coverage and ASan+UBSan on every object) in
# a copy of the tree, build-fuzz/tree, and linked as build-fuzz/NAME_fuzz; all
# run under virtual time; each either drives the device code against the
# hidapi stand-in (fuzz/hidapi_standin.cpp, left out of the coverage that
# steers the fuzzer: fuzz/coverage_ignore.txt) or feeds the virtual box
# itself. Their seeds are one archive per harness,
# fuzz/seeds/NAME_fuzz_seed_corpus.zip (the name OSS-Fuzz looks for),
# unpacked into build-fuzz/seeds/NAME; the growing corpora are in
# build-fuzz/corpus/NAME, findings in build-fuzz/findings, each run's log in
# build-fuzz/NAME-N.log; the summary at the end gives executions, executions
# per second and coverage features per harness (fuzz/summary.sh). Beside
# them the script-API fuzzer (fuzz/script_api.js) drives the addon built
# under virtual time (-Dkestrin_virtual_time=1, in build-fuzz/addon-vt),
# build-fuzz/addon-vt/kestrin.node.

FUZZ_PACKAGES := clang-14 libclang-rt-14-dev zip unzip
FUZZ_CXX ?= clang++-14
FUZZ_CC ?= clang-14
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 1
FUZZ_NAMES := envelope replies box
FUZZ_TREE := build-fuzz/tree
VT_TREE := build-fuzz/addon-vt
FUZZ_SEEDS := build-fuzz/seeds
seed_archive = fuzz/seeds/$(1)_fuzz_seed_corpus.zip
SEED_STAMPS := $(foreach n,$(FUZZ_NAMES),$(FUZZ_SEEDS)/$(n).unpacked)

.PHONY: fuzz fuzz-build fuzz-smoke fuzz-merge fuzz-script-api $(addprefix fuzz-,$(FUZZ_NAMES))

.stamp-fuzz-packages: mk/fuzz.mk
	$(call need_packages,$(FUZZ_PACKAGES))

# A harness's seeds, as the archive holds them (the stamp beside the folder:
# libFuzzer takes every file inside as an input).
$(FUZZ_SEEDS)/%.unpacked: fuzz/seeds/%_fuzz_seed_corpus.zip | .stamp-fuzz-packages
	@rm -rf $(FUZZ_SEEDS)/$* && mkdir -p $(FUZZ_SEEDS)/$*
	@unzip -q $< -d $(FUZZ_SEEDS)/$*
	@touch $@

# Packs a harness's seed folder back into its archive, the same bytes for the
# same files (names in order, one fixed time, no extra fields).
pack_seeds = (cd $(FUZZ_SEEDS)/$(1) && touch -d @315532800 * && ls | LC_ALL=C sort | \
  TZ=UTC zip -X -D -q -@ '$(CURDIR)/$(call seed_archive,$(1)).tmp.zip') && \
  mv $(call seed_archive,$(1)).tmp.zip $(call seed_archive,$(1)) && touch $(FUZZ_SEEDS)/$(1).unpacked

# FUZZ_JOBS processes per harness share its growing corpus (each picks up
# what the others add); each writes build-fuzz/NAME-N.log, and the summary
# adds their figures up.
FUZZ_RUN = mkdir -p build-fuzz/corpus/$(1) build-fuzz/findings && rm -f build-fuzz/$(1)-*.log && \
  pids=; for job in $$(seq 1 $(FUZZ_JOBS)); do \
    build-fuzz/$(1)_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=120 -max_len=4096 \
      -artifact_prefix=build-fuzz/findings/ -print_final_stats=1 \
      build-fuzz/corpus/$(1) $(FUZZ_SEEDS)/$(1) >build-fuzz/$(1)-$$job.log 2>&1 & pids="$$pids $$!"; \
  done; status=0; for pid in $$pids; do wait $$pid || status=1; done; \
  grep -hE '^(\#[0-9]+[[:space:]]+DONE|==[0-9]+==ERROR|.*check failed)' build-fuzz/$(1)-*.log; \
  fuzz/summary.sh build-fuzz $(1); exit $$status

# The harnesses, built together. The ignore list is read at compile time,
# and no object lists it among its inputs: a change to it compiles the copy
# again from nothing.
$(FUZZ_TREE)/.built: $(TREE_FILES) node_modules/.stamp | .stamp-fuzz-packages
	@if [ -e '$@' ] && [ fuzz/coverage_ignore.txt -nt '$@' ]; then rm -rf '$(FUZZ_TREE)/build'; fi
	@$(call gyp_variant,$(FUZZ_TREE),-Dkestrin_fuzz=1,$(addsuffix _fuzz,$(FUZZ_NAMES)),CXX=$(FUZZ_CXX) CC=$(FUZZ_CC))
	@touch '$@'

FUZZ_BINARIES := $(foreach n,$(FUZZ_NAMES),build-fuzz/$(n)_fuzz)
$(FUZZ_BINARIES): build-fuzz/%: $(FUZZ_TREE)/.built
	@ln -sfn tree/build/Release/$* $@

# Each harness's run (one at a time; several may run at once).
$(addprefix fuzz-,$(FUZZ_NAMES)): fuzz-%: fuzz-build
	@$(call FUZZ_RUN,$*)

fuzz-build: .stamp-fuzz-packages $(FUZZ_BINARIES) $(SEED_STAMPS)

fuzz: fuzz-build build
	@rm -f build-fuzz/*.log
	@$(MAKE) --no-print-directory $(addprefix fuzz-,$(FUZZ_NAMES)) fuzz-script-api
	@fuzz/summary.sh build-fuzz

# The fast version `make test` runs: every seed of each harness once (each
# must pass the harness's checks), then the script-API fuzzer for a few
# seconds. Findings land in build-fuzz/findings as in a long run.
FUZZ_SMOKE_SECONDS ?= 10
fuzz-smoke: fuzz-build build build-fuzz/addon-vt/kestrin.node | $(RESULTS)
	@mkdir -p build-fuzz/findings
	@for c in $(FUZZ_NAMES); do \
	  build-fuzz/$${c}_fuzz -runs=0 -timeout=120 -max_len=4096 -artifact_prefix=build-fuzz/findings/ \
	    $(FUZZ_SEEDS)/$$c >build-fuzz/smoke-$$c.log 2>&1 || { tail -40 build-fuzz/smoke-$$c.log; exit 1; }; \
	  echo "$$c: $$(grep -aE '^#[0-9]+[[:space:]]+DONE' build-fuzz/smoke-$$c.log | tail -1)"; \
	  echo "{\"seeds\":$$(ls $(FUZZ_SEEDS)/$$c | wc -l)}" >$(RESULTS)/fuzz-$$c.json; \
	done
	@set -o pipefail; node fuzz/script_api.js --seconds $(FUZZ_SMOKE_SECONDS) \
	  --addon build-fuzz/addon-vt/kestrin.node | tee $(RESULTS)/script-api.json
fuzz-script-api: build build-fuzz/addon-vt/kestrin.node
	@mkdir -p build-fuzz
	node fuzz/script_api.js --seconds $(FUZZ_SECONDS) --addon build-fuzz/addon-vt/kestrin.node \
	  | tee build-fuzz/script_api.log

# Folds what the runs found into the seeds of the repository: of the inputs
# of build-fuzz/corpus, only those that add coverage to the seeds are added
# (libFuzzer -merge=1); the seeds keep their names, and each archive is
# packed again from its folder.
fuzz-merge: fuzz-build
	@for c in $(FUZZ_NAMES); do \
	  mkdir -p build-fuzz/corpus/$$c; \
	  build-fuzz/$${c}_fuzz -merge=1 -max_len=4096 $(FUZZ_SEEDS)/$$c build-fuzz/corpus/$$c \
	    2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new files'; \
	  $(call pack_seeds,$${c}) || exit 1; \
	  echo "$(call seed_archive,$${c}): $$(ls $(FUZZ_SEEDS)/$$c | wc -l) inputs"; \
	done

# The script-API fuzzer's addon: the shipped sources plus the one file that
# installs virtual time, linked to the virtual box library, which it shares
# with the virtual box's control addon that fuzz/script_api.js loads from
# build/ (one library of that name in a process).
$(VT_TREE)/.built: $(TREE_FILES) node_modules/.stamp
	@$(call gyp_variant,$(VT_TREE),-Dkestrin_virtual_time=1,kestrin)
	@touch '$@'

$(VT_TREE)/kestrin.node: $(VT_TREE)/.built
	@ln -sfn build/Release/kestrin.node $@
