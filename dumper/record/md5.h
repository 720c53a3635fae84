// RFC 1321 MD5, for the digests of the ELF files in the build-id list.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Md5State {
  uint32_t count[2];  // byte count: the low 29 bits, then the count shifted right by 29
  uint32_t a, b, c, d;
  uint8_t block[64];
};

void md5_init(Md5State* state, uint64_t byte_count);
// Runs the compression function over length / 64 blocks (length a multiple of 64); returns the
// pointer just past the last block.
const uint8_t* md5_transform(Md5State* state, const uint8_t* data, size_t length);
// The digest of a whole buffer held in memory, hashed in place except for its last partial block.
// Clears the state afterwards.
void md5_digest(const uint8_t* data, uint64_t size, uint8_t digest[16]);
// md5_digest that gives up once the deadline mark has passed (checked before every MiB): false then,
// and the digest is not written.
bool md5_digest_before(const uint8_t* data, uint64_t size, uint32_t deadline_mark_ms,
                       uint8_t digest[16]);
