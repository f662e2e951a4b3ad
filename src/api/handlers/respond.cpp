#include "api/handlers/respond.hpp"

// The helpers' bodies come with the API conventions.
