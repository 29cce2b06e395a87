#pragma once
#include <cstddef>

// Every allocation of the store goes through here, so that tests can make it fail.
void* store_alloc(std::size_t bytes);
