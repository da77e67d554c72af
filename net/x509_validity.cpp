#include "net/x509_validity.h"

namespace kestrel {

namespace {

// mbedTLS has parsed and range-checked the fields.
int64_t EpochSeconds(const mbedtls_x509_time& t) {
    return utc_epoch_seconds(t.year, t.mon, t.day, t.hour, t.min, t.sec);
}

}  // namespace

uint32_t x509_validity_flags(const mbedtls_x509_crt& crt, uint32_t flags, const WallTime& now,
                             int64_t build_ms) {
    flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
    const int64_t not_before = EpochSeconds(crt.valid_from);
    const int64_t not_after = EpochSeconds(crt.valid_to);
    const int64_t at = (now.known ? now.utc_ms : build_ms) / 1000;
    if (at > not_after)
        flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    if (now.known && at < not_before)
        flags |= MBEDTLS_X509_BADCERT_FUTURE;
    return flags;
}

}  // namespace kestrel
