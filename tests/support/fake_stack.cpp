#include "support/fake_stack.h"
