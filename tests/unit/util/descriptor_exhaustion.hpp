#pragma once
// The sanitizers' runtime checks that memory is readable through a pipe of its own: with the
// descriptor table filled on purpose, that check fails and it reports faults that are not there
// ("invalid vptr"). Tests that fill the table run in the normal build only.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizer runtime needs free descriptors"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif
