// The baseline's passes.
#include "zelt/variational/pass_body.hpp"
