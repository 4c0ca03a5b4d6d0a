# ---- Style and lint ----
# ESLint over the JavaScript (eslint.config.js says which files and rules;
# needs no build). .clang-format is the style of every C++ file of the
# project; `make format` applies it, `make format-check` lists the files it
# would change (and fails). `make lint-cpp` runs clang-tidy (.clang-tidy: the
# checks and why some are left out) over source/, with the flags the build
# compiles it with, written to build/compile_commands.json for editors too.
# Nothing is built; `make lint` notes its pass in build/results/ for the
# summary of make test and make check.

LINT_PACKAGES := clang-tidy clang-format
CLANG_FORMAT ?= clang-format
CLANG_TIDY ?= clang-tidy
FORMAT_FILES = $(wildcard $(foreach d,source/* sim/src sim/test test/native fuzz test/usb/gadget,$(d)/*.cpp $(d)/*.h))
TIDY_DEVICE_FLAGS := -std=c++17 -Wall -Wextra -Isource $(call cflags,hidapi-libusb $(DEVICE_PKGS))
TIDY_BINDING_FLAGS = $(TIDY_DEVICE_FLAGS) $(BINDING_FLAGS)
TIDY_JOBS ?= $(cores)

.PHONY: lint lint-js format format-check lint-cpp

.stamp-lint-packages:
	$(call need_packages,$(LINT_PACKAGES))

# Every check of style and lint; make test runs it first.
lint: lint-js lint-cpp format-check | $(RESULTS)
	@touch $(RESULTS)/lint

lint-js: node_modules/.stamp
	node_modules/.bin/eslint --max-warnings=0 .

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check: .stamp-lint-packages
	@changed=""; for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run -Werror $$f >/dev/null 2>&1 || changed="$$changed $$f"; \
	done; \
	if [ -n "$$changed" ]; then echo "not in the .clang-format style (make format):"; \
	  for f in $$changed; do echo "  $$f"; done; exit 1; fi

build/compile_commands.json: $(VARS_MK) mk/lint.mk node_modules/.stamp
	@mkdir -p build
	@python3 -c 'import json,shlex,sys; d,dev,bind,df,bf=sys.argv[1:6]; \
	  e=lambda f,fl: {"directory": d, "file": f, "arguments": ["c++"] + shlex.split(fl) + ["-c", f]}; \
	  print(json.dumps([e(f,df) for f in dev.split()] + [e(f,bf) for f in bind.split()], indent=1))' \
	  "$(CURDIR)" "$(kestrin_device_sources)" "$(kestrin_binding_sources)" "$(TIDY_DEVICE_FLAGS)" "$(TIDY_BINDING_FLAGS)" >$@

lint-cpp: build/compile_commands.json .stamp-lint-packages
	@echo "clang-tidy over source/ ($(TIDY_JOBS) at a time)"
	@printf '%s\n' $(kestrin_device_sources) $(kestrin_binding_sources) | \
	  xargs -P $(TIDY_JOBS) -n 1 $(CLANG_TIDY) -quiet -p build 2>&1 | \
	  grep -v -E '^[0-9]+ warnings? generated\.$$|^Suppressed [0-9]+ warnings|^Use -header-filter' ; \
	  status=$${PIPESTATUS[1]}; [ $$status -eq 0 ] && echo "clang-tidy: clean" || { echo "clang-tidy: findings above"; exit 1; }
