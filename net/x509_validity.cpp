#include "net/x509_validity.h"

namespace kestrel {

namespace {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// mbedTLS has parsed and range-checked the fields.
int64_t EpochSeconds(const mbedtls_x509_time& t) {
    return DaysFromCivil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) *
               86400 +
           t.hour * 3600 + t.min * 60 + t.sec;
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
