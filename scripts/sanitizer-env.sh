#!/usr/bin/env bash
# Sourced by .ci/run and scripts/fuzz-smoke.sh: the compiler and linker of the checking builds
# (ASan+UBSan, ThreadSanitizer, libFuzzer). clang 16 compiles this tree in about two thirds of
# g++'s time and links with lld; an older clang is taken where 16 is missing.
if command -v clang++-16 > /dev/null; then
  KORVALEN_SANITIZER_CC=clang-16
  KORVALEN_SANITIZER_CXX=clang++-16
else
  KORVALEN_SANITIZER_CC=clang
  KORVALEN_SANITIZER_CXX=clang++
fi
KORVALEN_SANITIZER_LDFLAGS=""
if command -v ld.lld-16 > /dev/null || command -v ld.lld > /dev/null; then
  KORVALEN_SANITIZER_LDFLAGS="-fuse-ld=lld"
fi
export KORVALEN_SANITIZER_CC KORVALEN_SANITIZER_CXX KORVALEN_SANITIZER_LDFLAGS
