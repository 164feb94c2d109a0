// SHA-256 of a byte range, as hex: enough to pin the whole tune to its digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string sha256_hex(const uint8_t* data, size_t size);
