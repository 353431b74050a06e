# Wraps the CMake builds: native (build/native), Windows 32-bit (build/win32, the product) and, where
# this kernel runs 64-bit user code only, Windows 64-bit (build/win64) for running the Windows tests.
BUILD     := build
NATIVE    := $(BUILD)/native
WIN32DIR  := $(BUILD)/win32
WIN64DIR  := $(BUILD)/win64
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local
DIST      := $(BUILD)/dist

# Commands the build and the tests need, and the Debian packages that bring them.
missing    = $(strip $(foreach c,$(1),$(if $(shell command -v $(c) 2>/dev/null),,$(c))))
DEMO_MISSING := $(call missing,cmake g++ make)
MISSING   := $(strip $(call missing,cmake g++ i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix Xvfb xvfb-run xauth import) \
               $(if $(wildcard /usr/lib/wine/wine64),,wine) $(if $(wildcard /usr/src/googletest/CMakeLists.txt),,googletest) \
               $(if $(wildcard /usr/include/nlohmann/json.hpp),,nlohmann-json3-dev) \
               $(if $(wildcard /usr/share/wine/fonts/marlett.ttf),,fonts-wine) \
               $(call missing,help2man man lintian dpkg-shlibdeps))

.PHONY: all native win32 win64 test test-native test-windows test-dist test-sanitize stress deps demo-deps demo \
  demo-gui bench install dist clean

# The Windows tests run on the 32-bit product where this machine runs 32-bit Wine, else on the same
# sources built for 64-bit; tests/wine.sh decides (KAVO_WINE_ARCH=x86_64 forces the 64-bit path).
WINARCH = $(shell tests/wine.sh --arch 2>/dev/null)
wintest = $(if $(filter i686,$(WINARCH)),$(WIN32DIR),$(WIN64DIR))

all: native win32 $(if $(filter i686,$(WINARCH)),,win64)

deps:
ifneq ($(MISSING),)
	@echo "Installing what is missing: $(MISSING)"
	dpkg --add-architecture i386
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
	  cmake g++ make googletest libgmock-dev nlohmann-json3-dev \
	  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 \
	  wine wine64 wine32:i386 xvfb xauth imagemagick \
	  fonts-wine fonts-liberation libxrender1 libxrandr2 libxi6 libxcursor1 libxinerama1 libxcomposite1 libxfixes3 \
	  help2man man-db lintian dpkg-dev
endif

# What make demo needs: the native uploader and simulator only.
demo-deps:
ifneq ($(DEMO_MISSING),)
	@echo "Installing what is missing: $(DEMO_MISSING)"
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake g++ make
endif

native:
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_TESTS=ON
	cmake --build $(NATIVE) -j $(JOBS)

win32: native
	cmake -S . -B $(WIN32DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	  -DKAVO_SIM_EXE=$(abspath $(NATIVE))/sim/kavo-board-sim
	cmake --build $(WIN32DIR) -j $(JOBS)

win64: native
	cmake -S . -B $(WIN64DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	  -DKAVO_SIM_EXE=$(abspath $(NATIVE))/sim/kavo-board-sim
	cmake --build $(WIN64DIR) -j $(JOBS)

test: deps
	$(MAKE) all
	$(MAKE) test-native
	$(MAKE) test-windows
	tests/check-product.sh $(WIN32DIR)
	$(MAKE) dist
	$(MAKE) test-dist

test-native:
	cd $(NATIVE) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-windows:
	@echo "Windows tests: $(WINARCH) programs of $(wintest) under $(if $(filter i686,$(WINARCH)),wine32,wine64)"
	cd $(wintest) && ctest --output-on-failure -j $(JOBS) --timeout 600
	tests/wine.sh --stop

# The packages as a user gets them: the .deb unpacked, the zip's programs, the source archive, and
# make install compared with the .deb.
test-dist:
	rm -rf $(BUILD)/install-root
	$(MAKE) install PREFIX=/usr DESTDIR=$(abspath $(BUILD))/install-root
	tests/check-dist.sh $(DIST) $(NATIVE) $(BUILD)/install-root

# The Linux programs, their man pages and the README: make install [PREFIX=/usr/local] [DESTDIR=...]
install: native
	DESTDIR=$(DESTDIR) cmake --install $(NATIVE) --prefix $(PREFIX) --strip

# kavo-loader_VERSION_amd64.deb and the source archive from the native tree, and
# kavo-loader-VERSION-win32.zip from the 32-bit product, in build/dist.
dist: deps
	$(MAKE) win32
	rm -rf $(DIST)
	cd $(NATIVE) && cpack -B $(abspath $(DIST))
	cd $(NATIVE) && cpack --config CPackSourceConfig.cmake -B $(abspath $(DIST))
	cd $(WIN32DIR) && cpack -B $(abspath $(DIST))
	rm -rf $(DIST)/_CPack_Packages
	@ls -l $(DIST)

# The native tree built with ASan+UBSan and, apart, with TSan; its whole suite run under each
# (the hostile-board and stop-storm runs among it, at their lean counts).
SANITIZERS := asan:address,undefined tsan:thread
test-sanitize: deps
	set -e; for pair in $(SANITIZERS); do \
	  tree=$(BUILD)/$${pair%%:*}; flags="-fsanitize=$${pair#*:} -fno-omit-frame-pointer -fno-sanitize-recover=all"; \
	  cmake -S . -B $$tree -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$$flags" -DCMAKE_C_FLAGS="$$flags" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$flags"; \
	  cmake --build $$tree -j $(JOBS); \
	  (cd $$tree && ctest --output-on-failure -j $(JOBS) --timeout 900); \
	done

# Long runs of the storm programs, natively and under Wine, and the dialog's soak: figures in the
# output. STRESS_SEED=N repeats a run; by default every run takes a new seed.
STRESS_SEED ?= $(shell date +%s)
stress: deps
	$(MAKE) all
	$(NATIVE)/tests/kavo-hostile-board-test --runs 3000 --seed $(STRESS_SEED) -- $(NATIVE)/cli/kavo-upload
	$(NATIVE)/tests/kavo-stop-storm-test --runs 1000 --seed $(STRESS_SEED) -- $(NATIVE)/cli/kavo-upload
	$(NATIVE)/tests/kavo-hostile-board-test --runs 300 --seed $(STRESS_SEED) --wine tests/wine.sh -- \
	  $(abspath $(wintest))/cli/kavo-upload.exe
	$(NATIVE)/tests/kavo-stop-storm-test --runs 150 --seed $(STRESS_SEED) --wine tests/wine.sh -- \
	  $(abspath $(wintest))/cli/kavo-upload.exe
	tests/wine.sh --stop
	$(call gui_session,kavo-gui-stop-storm.exe --stops 150 --seed $(STRESS_SEED))
	$(call gui_session,kavo-gui-soak.exe --uploads 300)

# A program of the Windows tests working the real loader on its own display, against the simulator.
gui_session = tests/gui/with-xvfb.sh -- tests/with-sim.sh --sim $(NATIVE)/sim/kavo-board-sim --wine -- \
  tests/wine.sh $(wintest)/tests/$(1) $(wintest)/ui/kavo-loader.exe

# Only the uploader and the simulator, with the build's output kept in a log unless it fails.
demo: demo-deps
	@mkdir -p $(NATIVE)
	@echo "Building kavo-upload and kavo-board-sim (log: $(NATIVE)/demo-build.log)"
	@{ cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	   cmake --build $(NATIVE) -j $(JOBS) --target kavo-upload kavo-board-sim; } >$(NATIVE)/demo-build.log 2>&1 || \
	 { tail -n 40 $(NATIVE)/demo-build.log; exit 1; }
	@tests/demo.sh $(NATIVE)

demo-gui: deps
	$(MAKE) all
	tests/demo-gui.sh $(wintest) $(NATIVE)

# One table: each product side by side on the simulated board's line model, the Windows ones under Wine
# on a private display (see README, "Speed").
bench: deps
	$(MAKE) all
	tests/gui/with-xvfb.sh -- $(NATIVE)/tests/kavo-bench --sim $(NATIVE)/sim/kavo-board-sim \
	  --upload $(NATIVE)/cli/kavo-upload --wine $(CURDIR)/tests/wine.sh \
	  --upload-exe $(abspath $(wintest))/cli/kavo-upload.exe --loader $(abspath $(wintest))/ui/kavo-loader.exe \
	  --driver $(abspath $(wintest))/tests/kavo-bench-dialog.exe

clean:
	rm -rf $(BUILD)
