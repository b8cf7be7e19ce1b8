/*
 * Keeps up to SIZE datagram buffers with ready-made header arrays, so one recvmmsg or sendmmsg
 * call covers the whole batch. The constructor links each header to its iovec once. After that,
 * receive re-points only the slots from bound onward, where a buffer may have changed, and resets
 * the address length in the slots the last receive wrote. Every removal compacts held and lowers
 * bound, so moved slots get re-pointed before the next receive.
 */
#include "DatagramBatch.h"

#include "PacketForwarder.h"

#include <algorithm>
#include <cerrno>

namespace vexa {

DatagramBatch::DatagramBatch()
    : held(), count(0), in_headers(), in_parts(), bound(0), written(0), out_headers(), out_parts()
{
    for (unsigned i = 0; i < SIZE; ++i) {
        // Only receive uses in_parts, and it never changes iov_len, so every receive offers the
        // whole data array.
        in_parts[i].iov_len = PacketForwarder::DATA_SIZE;
        in_headers[i].msg_hdr.msg_iov = &in_parts[i];
        in_headers[i].msg_hdr.msg_iovlen = 1;
        out_headers[i].msg_hdr.msg_iov = &out_parts[i];
        out_headers[i].msg_hdr.msg_iovlen = 1;
    }
}

void DatagramBatch::remove_front(unsigned n)
{
    std::copy(held + n, held + count, held);
    count -= n;
    // Every remaining buffer moved to a new slot, so all receive headers must be re-pointed.
    bound = 0;
}

void DatagramBatch::remove_checked()
{
    unsigned kept = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (!held[i]->checked) {
            if (kept != i)
                bound = std::min(bound, kept);
            held[kept++] = held[i];
        }
    }
    count = kept;
}

unsigned DatagramBatch::keep_long(unsigned n, int min_length)
{
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (held[i]->length >= min_length) {
            if (k != i) {
                std::swap(held[k], held[i]);
                bound = std::min(bound, k);
            }
            ++k;
        }
    }
    return k;
}

int DatagramBatch::receive(int socket)
{
    // For example, bound 5 and count 3 give fresh 3: slots 0 to 2 keep their pointers and need
    // only msg_namelen restored, because the kernel shortened it.
    const unsigned fresh = std::min(bound, count);
    for (unsigned i = 0; i < std::min(written, fresh); ++i)
        in_headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(held[i]->source.capacity());
    for (unsigned i = fresh; i < count; ++i) {
        in_parts[i].iov_base = held[i]->data;
        in_headers[i].msg_hdr.msg_name = held[i]->source.data();
        in_headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(held[i]->source.capacity());
    }
    bound = count;
    const int n = recvmmsg(socket, in_headers, count, MSG_WAITFORONE, nullptr);
    // On error, no slot counts as written, so the next receive resets nothing.
    written = n > 0 ? static_cast<unsigned>(n) : 0;
    for (unsigned i = 0; i < written; ++i) {
        PacketForwarder& b = *held[i];
        b.length = static_cast<int32_t>(in_headers[i].msg_len);
        b.checked = false;
        // Cutting source back to the length the kernel wrote gives the sender's real address size.
        b.source.resize(in_headers[i].msg_hdr.msg_namelen);
    }
    return n;
}

unsigned DatagramBatch::send(int socket, PacketForwarder* const* list, unsigned n, int flags)
{
    for (unsigned i = 0; i < n; ++i) {
        out_parts[i].iov_base = list[i]->data;
        out_parts[i].iov_len = static_cast<size_t>(list[i]->length);
        msghdr& h = out_headers[i].msg_hdr;
        h.msg_name = list[i]->source.data();
        h.msg_namelen = static_cast<socklen_t>(list[i]->source.size());
    }
    unsigned done = 0;
    while (done < n) {
        // sendmmsg may send fewer than asked, so each call resumes at the first unsent header.
        const int r = sendmmsg(socket, out_headers + done, n - done, flags);
        if (r > 0) {
            done += static_cast<unsigned>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // This one failed for good; the others still go.
        ++done;
    }
    return done;
}

}  // namespace vexa
