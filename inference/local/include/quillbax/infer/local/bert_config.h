// The typed reading of a BERT-family config.json into nn::BertConfig.
//
// Required keys: "vocab_size", "hidden_size", "num_hidden_layers",
// "num_attention_heads", "intermediate_size", "max_position_embeddings",
// "type_vocab_size", "pad_token_id" (unsigned integers: non-negative integer
// JSON numbers), "hidden_dropout_prob", "initializer_range", "layer_norm_eps"
// (any JSON number) and "hidden_act" ("gelu", "geluapproximate" or "relu").
// Optional: "position_embedding_type" ("absolute", the default), "use_cache"
// (boolean, default false), "classifier_dropout" (number or null) and
// "model_type" (string or null). Every other key is ignored.
//
// The parse fails on text that is not JSON, a top level that is not an
// object, a missing required key, a recognised key given twice, a value of the
// wrong JSON type and an unknown enumeration value. The error text names the
// key.
#pragma once

#include <string_view>

#include "quillbax/result.h"
#include "quillbax/tensor/bert.h"

namespace quillbax::infer {

Result<nn::BertConfig> parse_bert_config(std::string_view json_text);

}  // namespace quillbax::infer
