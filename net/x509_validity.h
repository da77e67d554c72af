// Certificate validity against the SDK's time of day instead of the system
// clock mbedTLS reads, which may be unset on a camera that just booted.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "core/wall_clock.h"

namespace kestrel {

// The verification flags of one certificate with mbedTLS's expired and
// not-yet-valid findings replaced by ours: with the time known, both are
// checked against it; while it is unknown, only expiry, against the build
// time (a certificate that had expired when the library was built is never
// good), and the not-before date is skipped. Chain, signature and name
// findings pass through unchanged.
uint32_t x509_validity_flags(const mbedtls_x509_crt& crt, uint32_t flags, const WallTime& now,
                             int64_t build_ms);

}  // namespace kestrel
