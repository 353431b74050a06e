# Wraps the CMake builds: native (build/native), Windows 32-bit (build/win32, the product) and, where
# this kernel runs 64-bit user code only, Windows 64-bit (build/win64) for running the Windows tests.
BUILD     := build
NATIVE    := $(BUILD)/native
WIN32DIR  := $(BUILD)/win32
WIN64DIR  := $(BUILD)/win64
JOBS      ?= $(shell nproc)
PREFIX    ?= /usr/local
DIST      := $(BUILD)/dist

# What the build and the tests need: each Debian package with what shows it is there (a command, or
# a file when it starts with /). make deps installs those whose sign is missing; make demo only the
# first three.
PACKAGES := \
  cmake=cmake g++=g++ make=make binutils=objcopy \
  googletest=/usr/src/googletest/CMakeLists.txt libgmock-dev=/usr/include/gmock/gmock.h \
  nlohmann-json3-dev=/usr/include/nlohmann/json.hpp \
  g++-mingw-w64-i686-posix=i686-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix=x86_64-w64-mingw32-g++-posix \
  binutils-mingw-w64-i686=i686-w64-mingw32-windres binutils-mingw-w64-x86-64=x86_64-w64-mingw32-windres \
  wine=/usr/lib/wine/wineserver wine64=/usr/lib/wine/wine64 wine32:i386=/usr/lib/wine/wine \
  xvfb=Xvfb xauth=xauth imagemagick=import \
  fonts-wine=/usr/share/wine/fonts/marlett.ttf fonts-liberation=/usr/share/fonts/truetype/liberation \
  libxrender1=/usr/lib/x86_64-linux-gnu/libXrender.so.1 libxrandr2=/usr/lib/x86_64-linux-gnu/libXrandr.so.2 \
  libxi6=/usr/lib/x86_64-linux-gnu/libXi.so.6 libxcursor1=/usr/lib/x86_64-linux-gnu/libXcursor.so.1 \
  libxinerama1=/usr/lib/x86_64-linux-gnu/libXinerama.so.1 \
  libxcomposite1=/usr/lib/x86_64-linux-gnu/libXcomposite.so.1 libxfixes3=/usr/lib/x86_64-linux-gnu/libXfixes.so.3 \
  help2man=help2man man-db=man lintian=lintian dpkg-dev=dpkg-shlibdeps ser2net=/usr/sbin/ser2net \
  tmux=tmux minicom=minicom arduino-core-avr=/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex

present = $(if $(filter /%,$(1)),$(wildcard $(1)),$(shell command -v $(1) 2>/dev/null))
missing_in = $(strip $(foreach entry,$(1),\
  $(if $(call present,$(lastword $(subst =, ,$(entry)))),,$(firstword $(subst =, ,$(entry))))))
MISSING := $(call missing_in,$(PACKAGES))
DEMO_MISSING := $(call missing_in,$(wordlist 1,3,$(PACKAGES)))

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
	$(if $(filter %:i386,$(MISSING)),dpkg --add-architecture i386)
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(MISSING)
endif

# What make demo needs: the native uploader and simulator only.
demo-deps:
ifneq ($(DEMO_MISSING),)
	@echo "Installing what is missing: $(DEMO_MISSING)"
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(DEMO_MISSING)
endif

# A tree's toolchain is given when the tree is made; given again, CMake warns that it went unused.
toolchain = $(if $(wildcard $(1)/CMakeCache.txt),,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$(2).cmake)

native:
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVO_TESTS=ON
	cmake --build $(NATIVE) -j $(JOBS)

win32: native
	cmake -S . -B $(WIN32DIR) $(call toolchain,$(WIN32DIR),i686) \
	  -DKAVO_SIM_EXE=$(abspath $(NATIVE))/sim/kavo-board-sim
	cmake --build $(WIN32DIR) -j $(JOBS)

win64: native
	cmake -S . -B $(WIN64DIR) $(call toolchain,$(WIN64DIR),x86_64) \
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

# Long runs of the storm programs (hostile boards, stops, late answers), natively and under Wine, and the
# dialog's soak: figures in the output. STRESS_SEED=N repeats a run; by default every run takes a new seed.
STRESS_SEED ?= $(shell date +%s)
stress: deps
	$(MAKE) all
	$(NATIVE)/tests/kavo-hostile-board-test --runs 3000 --seed $(STRESS_SEED) -- $(NATIVE)/cli/kavo-upload
	$(NATIVE)/tests/kavo-stop-storm-test --runs 1000 --seed $(STRESS_SEED) -- $(NATIVE)/cli/kavo-upload
	$(NATIVE)/tests/kavo-late-answer-test --runs 1000 --seed $(STRESS_SEED) -- $(NATIVE)/cli/kavo-upload
	$(NATIVE)/tests/kavo-hostile-board-test --runs 300 --seed $(STRESS_SEED) --wine tests/wine.sh -- \
	  $(abspath $(wintest))/cli/kavo-upload.exe
	$(NATIVE)/tests/kavo-stop-storm-test --runs 150 --seed $(STRESS_SEED) --wine tests/wine.sh -- \
	  $(abspath $(wintest))/cli/kavo-upload.exe
	$(NATIVE)/tests/kavo-late-answer-test --runs 150 --seed $(STRESS_SEED) --wine tests/wine.sh -- \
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
# The Windows programs are measured as they ship: stripped, as in the zip.
BENCH_WIN := $(BUILD)/bench-win
bench: deps
	$(MAKE) all
	rm -rf $(BENCH_WIN) && mkdir -p $(BENCH_WIN)
	cp $(wintest)/cli/kavo-upload.exe $(wintest)/ui/kavo-loader.exe $(wintest)/ui/kavo-station.exe $(BENCH_WIN)/
	$(if $(filter i686,$(WINARCH)),i686,x86_64)-w64-mingw32-strip $(BENCH_WIN)/kavo-upload.exe $(BENCH_WIN)/kavo-loader.exe \
	  $(BENCH_WIN)/kavo-station.exe
	tests/gui/with-xvfb.sh -- $(NATIVE)/tests/kavo-bench --sim $(NATIVE)/sim/kavo-board-sim \
	  --upload $(NATIVE)/cli/kavo-upload --wine $(CURDIR)/tests/wine.sh \
	  --upload-exe $(abspath $(BENCH_WIN))/kavo-upload.exe --loader $(abspath $(BENCH_WIN))/kavo-loader.exe \
	  --driver $(abspath $(wintest))/tests/kavo-bench-dialog.exe \
	  --station $(abspath $(BENCH_WIN))/kavo-station.exe --station-driver $(abspath $(wintest))/tests/kavo-bench-station.exe

clean:
	rm -rf $(BUILD)
