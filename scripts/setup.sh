#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  cmake g++ make pkg-config
  # JUCE 7 from Debian (modules + CMake config with the VST3/LV2 SDKs)
  juce-modules-source juce-tools lv2-dev
  # reruduz-listen plays through ALSA or JACK (JACK's headers for the build)
  libjack-jackd2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tests' emulated Wi-Fi link: packet loss in a network namespace
  nftables
  # fuzzing: clang with libFuzzer and the sanitizers; Ninja builds them
  clang-14 libclang-rt-14-dev ninja-build
  # DNS-SD: avahi's dns_sd.h compatibility layer and a daemon for tests
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus iproute2
  # independent LV2 host (jalv on a dummy JACK server) and lilv tools
  jalv jackd2 lilv-utils
  # other LV2 plug-ins, as on any musician's machine: hosts must find ours among them
  ardour-lv2-plugins
  # an independent reader of the listener's WAV and RF64 files
  libsndfile1
  # a real X server for window tests, fonts for text rendering
  xvfb xauth fonts-dejavu-core
  # logo generation
  python3 python3-pil python3-numpy
  # the relay's encoded stream: Opus in Ogg, MP3, FLAC in Ogg; independent decoders for its tests
  libopusenc-dev libmp3lame-dev libflac-dev libshout3-dev ffmpeg
  # Icecast, the streaming server the relay publishes to, for its tests
  icecast2
  # the web relay: Boost.Beast (header-only), OpenSSL for https, the QR code of its address
  libboost-dev libssl-dev openssl libqrencode-dev
  # a real browser for the web listener's tests and the demo
  chromium chromium-driver python3-selenium python3-websocket
  # WebKit (the engine of iPhone Safari): WebKitGTK's WebDriver and MiniBrowser
  webkit2gtk-driver
  # the page's modules run outside a browser too (the latency tuner's parity test)
  nodejs
  # the transport benchmark: GStreamer's UDP sender to compare with, and its plot
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
