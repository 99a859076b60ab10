// The baseline's passes.
#include "pass_body.hpp"
