// The benchmark's input: a deterministic JSON object of about 1 MB with
// nested arrays, numbers and strings.
#pragma once

#include <string>

std::string make_hyperparameter_text(size_t target_bytes);
