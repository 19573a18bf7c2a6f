// The artifact's names of weight formats and layouts and their codes.
#pragma once

#include <string_view>

#include "core/weight_encoding.h"

namespace drelix::artifact {

// The format name of a code; empty for a code outside the table.
std::string_view qtype_name(QType qtype);

// "unknown tensor format: " + name.
QType parse_qtype(std::string_view name);

// "unknown tensor layout: " + name.
WeightLayout parse_weight_layout(std::string_view name);

// The layout name of a code; empty for a code outside the table.
std::string_view weight_layout_name(WeightLayout layout);

}  // namespace drelix::artifact
