// Update transaction: one HTTP exchange with the update service, and the
// Base64 encoding of its credentials.
#pragma once

#include <cstdint>

// ---- transact.cpp ---------------------------------------------------------

constexpr int LINE_BUF_SIZE = 2048;     // each received line
// Room for the request line of the longest target (580 characters) and the
// Authorization line of the longest credentials (255 bytes, 340 in Base64).
constexpr int REQUEST_LINE_SIZE = 1024;
constexpr int CREDENTIALS_B64_SIZE = 512;

std::int32_t transact(const char* host, const char* request_target);

// ---- base64.cpp -----------------------------------------------------------

int base64_encode(const void* data, std::int32_t length, char* out, std::int32_t out_size);
char base64_digit(int value);
