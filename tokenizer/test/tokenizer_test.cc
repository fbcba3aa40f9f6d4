#include <gtest/gtest.h>
#include "quillbax/tokenizer/tokenizer.h"
TEST(Placeholder, Builds) {}
