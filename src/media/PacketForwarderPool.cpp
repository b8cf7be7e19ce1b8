#include "PacketForwarderPool.h"

#include <boost/pool/singleton_pool.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

using boost::log::trivial::error;

namespace vexa {

namespace {

// One process-wide pool of fixed-size chunks for the buffers of every side.
struct PacketBufferTag {};
using packet_buffer_pool = boost::singleton_pool<PacketBufferTag, sizeof(PacketForwarder)>;

static_assert(sizeof(PacketForwarder) == 2084,
              "a datagram buffer is 2048 bytes, length, source and the checked mark");

// A descriptor that can never receive ends the receive thread instead of
// spinning on it; other errors pass.
bool fatal(int error)
{
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EFAULT;
}

}  // namespace

PacketForwarderPool::PacketForwarderPool(uint32_t slot_count, const std::string& pool_name,
                                         Reclaimer& side_reclaimer, spi_map_t& plain_map,
                                         spi_map_t& clear_map, set_peer_t set_peer_fn,
                                         get_peer_t get_peer_fn, const int& socket,
                                         unsigned backlog_limit)
    : slots(slot_count),
      name(pool_name),
      endpoint_attribute("Udp" + pool_name + "EndPoint"),
      reclaimer(side_reclaimer),
      spi_map(plain_map),
      spi_clear_map(clear_map),
      set_peer(set_peer_fn),
      get_peer(get_peer_fn),
      seen_peer(get_peer_fn == &UDPConnection::get_server_peer ? &UDPConnection::Seen::server_peer
                                                               : &UDPConnection::Seen::client_peer),
      send_socket(socket),
      free_ring(slot_count, 0, std::chrono::nanoseconds(0),
                std::max(1u, std::min(FREE_WAKE_BATCH, slot_count - 1))),
      filled_ring(slot_count),
      inline_backlog(std::max(1u, backlog_limit)),
      backlog(0),
      running(true)
{
    // One buffer fewer than slots, so a ring can never overfill.
    try {
        buffers.reserve(slots - 1);
        for (uint32_t i = 0; i + 1 < slots; ++i) {
            void* chunk = packet_buffer_pool::malloc();
            if (chunk == nullptr)
                throw std::bad_alloc();
            buffers.push_back(new (chunk) PacketForwarder());
            add_for_read(buffers.back());
        }
    } catch (const std::exception&) {
        BOOST_LOG_SEV(lg, error) << "*** UDPServer::PacketForwarderPool: Failed to fully create packet buffers.";
        for (PacketForwarder* b : buffers)
            packet_buffer_pool::free(b);
        throw std::runtime_error("UDPServer::PacketForwarderPool: Failed to fully create packet buffers.");
    }
}

PacketForwarderPool::~PacketForwarderPool()
{
    for (PacketForwarder* b : buffers) {
        b->~PacketForwarder();
        packet_buffer_pool::free(b);
    }
}

bool PacketForwarderPool::read_packet_from(int socket)
{
    DatagramBatch& in = incoming;
    // Buffers to receive into: those it holds, topped up with those free
    // now; it waits only when it holds none.
    if (in.size() == 0) {
        *in.tail() = fetch_for_read();
        in.grow(1);
    }
    in.grow(free_ring.take_waiting(in.tail(), in.room()));
    int n = 0;
    bool failed = false;
    while (running.load(std::memory_order_relaxed)) {
        n = in.receive(socket);
        if (n > 0 || (n < 0 && (failed = fatal(errno))))
            break;
    }
    if (failed || !running.load()) {
        if (running.load())
            BOOST_LOG_SEV(lg, error) << "UDPServer::PacketForwarderPool: " << name
                                     << " receive failed for good: " << std::strerror(errno);
        // The buffers stay in our list; the send thread ends at the null one.
        add_for_write(nullptr);
        return false;
    }
    const bool drained = static_cast<unsigned>(n) < in.size();
    // Shorter datagrams are dropped silently, their buffers kept.
    const unsigned k = in.keep_long(static_cast<unsigned>(n), PacketForwarder::MIN_DATAGRAM);
    if (k == 0)
        return true;
    // The send thread stays asleep until our next put, so forwarding here
    // spares its wake-up and sleep, and the same buffers take the next
    // batch. A ring with buffers waiting, a send thread still at work or a
    // backlog on the socket go the usual way, both threads side by side.
    // Datagrams in a row found with more behind them: all of this batch but
    // a last one that emptied the socket, after those of the batches before
    // (a lone datagram that found nothing behind it ends any run).
    const unsigned run = drained && n == 1 ? 0 : backlog + static_cast<unsigned>(n) - (drained ? 1 : 0);
    if (filled_ring.taker_idle()) {
        backlog = drained ? 0 : std::min(run, inline_backlog);
        if (run < inline_backlog) {
            forward_inline(k);
            return true;
        }
    } else {
        backlog = inline_backlog;
    }
    PacketForwarder* list[DatagramBatch::SIZE];
    for (unsigned i = 0; i < k; ++i)
        list[i] = in[i];
    in.remove_front(k);
    add_for_write_all(list, k);
    return true;
}

unsigned PacketForwarderPool::check_all(PacketForwarder** list, unsigned n)
{
    unsigned m = 0;
    Reclaimer::Section section(reclaimer);
    for (unsigned i = 0; i < n; ++i) {
        PacketForwarder* b = list[i];
        if (!b->checked) {
            boost::asio::ip::udp::endpoint to;
            try {
                if (b->check(*this, to) != PacketForwarder::Checked::send)
                    continue;
            } catch (const std::exception& e) {
                // A failing callback must not end the relay thread.
                BOOST_LOG_SEV(lg, error) << "UDPServer::PacketForwarderPool: " << name
                                         << " forwarding failed: " << e.what();
                continue;
            }
            b->mark_checked(to);
        }
        list[m++] = b;
    }
    return m;
}

void PacketForwarderPool::forward_inline(unsigned n)
{
    DatagramBatch& in = incoming;
    PacketForwarder* list[DatagramBatch::SIZE];
    for (unsigned i = 0; i < n; ++i)
        list[i] = in[i];
    const unsigned m = check_all(list, n);
    const unsigned done = in.send(send_socket, list, m, MSG_DONTWAIT);
    for (unsigned i = 0; i < done; ++i)
        list[i]->checked = false;
    if (done == m)
        return;
    // The rest waits for room on the send thread: let go of them (marked,
    // unlike every other buffer held), then hand them over in order.
    in.remove_checked();
    add_for_write_all(list + done, m - done);
}

bool PacketForwarderPool::process_and_forward_packet()
{
    PacketForwarder* taken[DatagramBatch::SIZE];
    taken[0] = fetch_for_write();
    if (taken[0] == nullptr)
        return false;
    unsigned n = 1 + filled_ring.take_waiting(taken + 1, DatagramBatch::SIZE - 1);
    // The null buffer, put last, ends the thread after the batch before it.
    bool end = false;
    for (unsigned i = 1; i < n; ++i)
        if (taken[i] == nullptr) {
            n = i;
            end = true;
            break;
        }
    PacketForwarder* list[DatagramBatch::SIZE];
    std::copy(taken, taken + n, list);
    const unsigned m = check_all(list, n);
    outgoing.send(send_socket, list, m, 0);
    for (unsigned i = 0; i < m; ++i)
        list[i]->checked = false;
    free_ring.put(taken, n);
    return !end;
}

}  // namespace vexa
