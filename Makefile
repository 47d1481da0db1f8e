# One-command set-up: every target that builds first makes sure the Debian packages are there.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PACKAGES := cmake make g++ libboost1.81-dev libboost-stacktrace1.81-dev nlohmann-json3-dev \
            libgtest-dev libgmock-dev libbenchmark-dev liburing-dev libsystemd-dev pkgconf python3

.PHONY: deps configure build run test clean test-asan test-tsan fuzz fuzz-deps fuzz-build package deploy-deps test-deploy \
        system-deps test-system image-deps image test-image schema-deps check-manifest

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y -q $$missing || { apt-get update -q && apt-get install -y -q $$missing; }; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program: the tests and benchmarks are built by `make build` and `make test`.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target chirp
	./$(BUILD_DIR)/chirp

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# The Debian packages, from the install rules: $(BUILD_DIR)/chirp_<version>_<arch>.deb and its
# debug information, $(BUILD_DIR)/chirp-dbgsym_<version>_<arch>.deb.
package: build
	@cd $(BUILD_DIR) && rm -f chirp_*.deb chirp-dbgsym_*.deb && cpack -G DEB >/dev/null && \
	  ls "$$PWD"/chirp_*.deb "$$PWD"/chirp-dbgsym_*.deb

# Shipping and operating: the package (lintian, the unit's verification and security score,
# install and purge), three chirps behind HAProxy and nginx with the configs in deploy/, and
# the benchmarks' install of their tools, which starts, stops and enables nothing.
DEPLOY_PACKAGES := dpkg-dev file lintian systemd strace haproxy nginx wrk

deploy-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(DEPLOY_PACKAGES)"

test-deploy: deploy-deps package
	deploy/test-package $(BUILD_DIR)
	deploy/test-fleet $(BUILD_DIR)/chirp
	bench/test-packages

# The package under a booted systemd (deploy/test-system, as root): a Debian 12 root made by
# debootstrap once and cached outside the clone, booted with systemd-nspawn on a private network.
SYSTEM_PACKAGES := systemd-container debootstrap wrk

system-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(SYSTEM_PACKAGES)"

test-system: system-deps package
	deploy/test-system $(BUILD_DIR)

# The container image (deploy/Containerfile), built with podman from a context staged in
# $(BUILD_DIR)/image, and beside it $(BUILD_DIR)/seccomp-io-uring.json: podman's default
# seccomp profile with io_uring allowed, the opt-in under which chirp serves on io_uring in a
# container. runc, because crun refuses a hybrid cgroup hierarchy such as this machine's.
IMAGE_PACKAGES := podman runc netbase python3-yaml curl wrk haproxy
VERSION := $(shell sed -n 's/^project.chirp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IMAGE ?= localhost/chirp:$(VERSION)
PODMAN ?= podman --runtime runc
SECCOMP_DEFAULT ?= /usr/share/containers/seccomp.json

image-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(IMAGE_PACKAGES)"

# Reproducible (one layer, time stamps at the epoch): the same files give the same image, so a
# rebuild of an unchanged program adds nothing to the store; the image a changed one replaces
# is removed unless something still uses it.
image: image-deps build
	@deploy/stage-image $(BUILD_DIR)
	@deploy/seccomp-io-uring $(SECCOMP_DEFAULT) $(BUILD_DIR)/seccomp-io-uring.json
	@old=$$($(PODMAN) image inspect --format '{{.Id}}' $(IMAGE) 2>/dev/null); \
	$(PODMAN) build --quiet --layers=false --timestamp 0 --build-arg VERSION=$(VERSION) \
	  --tag $(IMAGE) --file $(BUILD_DIR)/image/Containerfile $(BUILD_DIR)/image >/dev/null || exit 1; \
	new=$$($(PODMAN) image inspect --format '{{.Id}}' $(IMAGE)); \
	if [ -n "$$old" ] && [ "$$old" != "$$new" ]; then $(PODMAN) rmi "$$old" >/dev/null 2>&1 || true; fi; \
	echo "$(IMAGE) $$new"; echo "$(BUILD_DIR)/seccomp-io-uring.json: the io_uring seccomp profile"

# The image under podman (both seccomp profiles, read-only and without capabilities, stop,
# logs, a failure report) and deploy/kubernetes.yaml: schema-checked, read and its pod template
# run, and a rolling replacement of two pods behind HAProxy under load as a Deployment with
# its strategy and preStop wait would make it (deploy/test-rollout).
test-image: image check-manifest
	PODMAN="$(PODMAN)" deploy/test-image $(IMAGE) $(BUILD_DIR)/seccomp-io-uring.json deploy/kubernetes.yaml
	PODMAN="$(PODMAN)" deploy/test-rollout $(IMAGE) deploy/kubernetes.yaml

# The manifest's offline schema check (deploy/schema): Node and npm from Debian where they are
# missing (Node 18 or later), the packages pinned in deploy/schema/package-lock.json installed
# from it with `npm ci` once and again only when it changes (from npm's cache where it can),
# then every object of the manifest checked and three broken copies shown failing.
SCHEMA_DIR := deploy/schema

schema-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="nodejs"
	@command -v npm >/dev/null || $(MAKE) --no-print-directory deps PACKAGES="npm"

$(SCHEMA_DIR)/node_modules/.package-lock.json: $(SCHEMA_DIR)/package-lock.json $(SCHEMA_DIR)/package.json | schema-deps
	cd $(SCHEMA_DIR) && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline

check-manifest: schema-deps $(SCHEMA_DIR)/node_modules/.package-lock.json
	$(SCHEMA_DIR)/test-check-manifest deploy/kubernetes.yaml

# Sanitizer builds: the whole ctest suite on a build instrumented by the sanitizers. Every
# sanitized process (the test programs and the servers they start, which the end-to-end
# harness hands these settings) stops at its first report. AddressSanitizer, LeakSanitizer
# and ThreadSanitizer reports are written under <build>/sanitizer-reports, and any report
# there fails the run; the UndefinedBehaviorSanitizer writes to standard error, where a
# report fails the test that met it (the harness looks at the servers' standard error).
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
SANITIZER_TEST_TIMEOUT ?= 600
# As the release build (debug info, assertions on) but -O1, which the sanitizers' own
# advice names and which builds faster on a small machine.
SANITIZER_OPT_FLAGS ?= -O1 -g
ASAN_RUN_OPTIONS := halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
UBSAN_RUN_OPTIONS := halt_on_error=1:print_stacktrace=1
TSAN_RUN_OPTIONS := halt_on_error=1:second_deadlock_stack=1
comma := ,

# $(call sanitized_ctest,<build dir>,<sanitizer list>[,<more ctest arguments>])
define sanitized_ctest
@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZER_OPT_FLAGS)" \
  -DCHIRP_SANITIZE=$(2) -DCHIRP_BENCH=OFF >/dev/null
@cmake --build $(1) -j $(JOBS)
@rm -rf $(1)/sanitizer-reports && mkdir -p $(1)/sanitizer-reports
@reports="$$(cd $(1)/sanitizer-reports && pwd)"; cd $(1); \
export ASAN_OPTIONS="$(ASAN_RUN_OPTIONS):log_path=$$reports/asan" \
  UBSAN_OPTIONS="$(UBSAN_RUN_OPTIONS):log_path=$$reports/ubsan" \
  TSAN_OPTIONS="$(TSAN_RUN_OPTIONS):log_path=$$reports/tsan"; \
ctest --output-on-failure -j $(JOBS) --timeout $(SANITIZER_TEST_TIMEOUT) $(3); status=$$?; \
if [ -n "$$(ls -A "$$reports")" ]; then \
  for f in "$$reports"/*; do echo "==== sanitizer report $$f"; cat "$$f"; done; \
  echo "sanitizer reports found ($(2))"; status=1; \
fi; \
exit $$status
endef

# UBSan's check of dynamic types probes memory through a pipe, which fails while the
# descriptor-exhaustion test holds the server at its descriptor limit, and then reports
# sound objects as having an invalid vptr; that test runs in the other two suites.
ASAN_CTEST_EXCLUDE := ^(epoll\.)?DescriptorExhaustion\.

test-asan: deps
	@echo "not run under AddressSanitizer (UBSan's vptr check needs a free descriptor): tests matching $(ASAN_CTEST_EXCLUDE)"
	$(call sanitized_ctest,$(ASAN_BUILD_DIR),address$(comma)undefined,-E '$(ASAN_CTEST_EXCLUDE)')

# The server runs one event loop per CPU of its affinity mask, cut to its cgroup's CPU quota
# (rounded down, at least one); the cross-loop paths are only exercised with two or more, so a
# narrower mask is reported (a quota below two CPUs also leaves one loop).
test-tsan: deps
	@cpus=$$(nproc); echo "ThreadSanitizer run: $$cpus CPU(s) in the affinity mask, so up to $$cpus event loop(s) per server (fewer under a CPU quota)"; \
	if [ "$$cpus" -lt 2 ]; then echo "warning: one event loop only; races between loops are not exercised"; fi
	$(call sanitized_ctest,$(TSAN_BUILD_DIR),thread)

# libFuzzer targets (fuzz/), built with clang in their own folder and run for FUZZ_SECONDS
# each on a working corpus seeded from fuzz/corpus/<target>; crash inputs are kept in
# <build>/artifacts. Any finding fails the run.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_request fuzz_text fuzz_address fuzz_path
FUZZ_PACKAGES := clang libclang-rt-14-dev

fuzz-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"

fuzz-build: fuzz-deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" \
	  -DCHIRP_SANITIZE=address$(comma)undefined$(comma)fuzzer-no-link -DCHIRP_FUZZ=ON -DBUILD_TESTING=OFF \
	  -DCHIRP_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)

# fuzz_request's service writes diagnostics to standard error: -close_fd_mask=2 sends
# them to /dev/null while libFuzzer and the sanitizers keep a copy of the real stream.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD_DIR)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t; \
	  extra=""; [ $$t = fuzz_request ] && extra="-close_fd_mask=2 -max_len=20480"; \
	  echo "== $$t for $(FUZZ_SECONDS)s"; \
	  UBSAN_OPTIONS=$(UBSAN_RUN_OPTIONS) \
	  ./$(FUZZ_BUILD_DIR)/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD_DIR)/artifacts/$$t- $$extra \
	    $(FUZZ_BUILD_DIR)/corpus/$$t fuzz/corpus/$$t 2>$(FUZZ_BUILD_DIR)/$$t.log; status=$$?; \
	  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec)' $(FUZZ_BUILD_DIR)/$$t.log; \
	  if [ $$status -ne 0 ]; then \
	    tail -n 80 $(FUZZ_BUILD_DIR)/$$t.log; echo "$$t: finding or failure (exit $$status); log in $(FUZZ_BUILD_DIR)/$$t.log"; \
	    exit 1; \
	  fi; \
	done
