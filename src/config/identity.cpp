#include "config/identity.hpp"
