// The tensor layer in one include: Tensor, SafeTensors / WeightLookup,
// Linear, BertConfig and BertModel.
#pragma once

#include "quillbax/tensor/bert.h"
#include "quillbax/tensor/safetensors.h"
#include "quillbax/tensor/tensor.h"
