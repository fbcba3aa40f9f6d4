// Forced into every source file of a ThreadSanitizer tree (-DQUILLBAX_TSAN=ON):
// function multi-versioning is switched off there. The resolvers that
// target_clones generates run while the dynamic loader relocates the program,
// before the ThreadSanitizer runtime is set up, and crash on their first
// instrumented access. That tree builds and tests the default version of
// each such function only.
#pragma once
#define target_clones(...)
