// Test helper: one download_model call in a process of its own, so tests
// can run several at once against one models directory.
//   snapshot_fetch MODELS_DIR REPO [REVISION]
// Prints the snapshot directory and exits 0, or prints the error and exits 1.
#include <cstdio>

#include "quillbax/infer/snapshot.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: snapshot_fetch MODELS_DIR REPO [REVISION]\n");
    return 2;
  }
  auto dir = quillbax::infer::download_model(argv[1], argv[2], argc > 3 ? argv[3] : "");
  if (!dir.ok()) {
    std::printf("%s\n", dir.error().c_str());
    return 1;
  }
  std::printf("%s\n", dir->c_str());
  return 0;
}
