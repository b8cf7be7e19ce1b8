// The signalling server's periodic admission record ("N client connections
// refused or pruned: P pruned, R refused at the limit, A refused per
// address, F failed before TLS, E accept errors"), summed over a log.
//
// Threads: plain values; no state.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace kavri_test {

struct AdmissionSummary {
    unsigned long all = 0, pruned = 0, refused_at_limit = 0, refused_per_address = 0, failed_before_tls = 0,
                  accept_errors = 0;
    std::size_t records = 0;

    // Every such record in text; records whose parts do not add up are
    // counted in records but not summed (and make consistent() false).
    static AdmissionSummary of(const std::string& text)
    {
        // Scanned by hand: GCC 12 at -O2 with the sanitizers warns inside <regex>.
        static const std::string marker = " client connections refused or pruned: ";
        AdmissionSummary s;
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            std::size_t start = at;
            while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
                --start;
            ++s.records;
            unsigned long n = 0, p = 0, r = 0, a = 0, f = 0, e = 0;
            if (start == at ||
                std::sscanf(text.c_str() + start,
                            "%lu client connections refused or pruned: %lu pruned, %lu refused at the limit, "
                            "%lu refused per address, %lu failed before TLS, %lu accept errors",
                            &n, &p, &r, &a, &f, &e) != 6 ||
                n != p + r + a + f + e || n == 0) {
                s.malformed = true;
                continue;
            }
            s.all += n;
            s.pruned += p;
            s.refused_at_limit += r;
            s.refused_per_address += a;
            s.failed_before_tls += f;
            s.accept_errors += e;
        }
        return s;
    }
    bool consistent() const { return !malformed; }
    unsigned long refused() const { return refused_at_limit + refused_per_address; }

private:
    bool malformed = false;
};

}  // namespace kavri_test
