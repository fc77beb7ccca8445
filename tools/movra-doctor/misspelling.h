// The doctor's names for the tools' shared look-alike test of names.
#pragma once

#include "common/misspelling.h"

namespace movra::doctor {

using common::Distance;
using common::LooksLike;
using common::SameName;

}  // namespace movra::doctor
