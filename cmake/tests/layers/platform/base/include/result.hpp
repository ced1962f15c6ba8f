#include "../../text/text.hpp"
#include "other.hpp"
