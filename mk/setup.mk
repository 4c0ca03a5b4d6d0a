# ---- Set-up: the Debian packages and npm install ----
# Stamps in the checkout's root (.stamp-*) and node_modules/.stamp say what
# is done; each part that needs more packages (lint, fuzzing, coverage, the
# USB guest) has its own stamp made with need_packages.

PACKAGES := g++ make python3 pkg-config libhidapi-dev libtomcrypt-dev libudev-dev liblua5.4-dev libgtest-dev tmux

.PHONY: setup
setup: .stamp-packages node_modules/.stamp

# System packages: installed with apt-get when root, else the exact command is printed.
define need_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	  else \
	    echo "Missing Debian packages. Install them with:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
	@touch $@
endef

.stamp-packages:
	$(call need_packages,$(PACKAGES))

# npm install without the package's own install script: make builds the
# development targets itself, once.
node_modules/.stamp: package.json package-lock.json .stamp-packages
	npm install --ignore-scripts --no-audit --no-fund
	@touch $@
