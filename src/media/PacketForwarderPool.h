// The datagram buffers of one receiving side of the relay ("Client": from
// clients, forwarded to servers; "Server": from servers, forwarded to
// clients), the two rings they circulate on, and the side's maps that the
// forwarding thread looks tunnels up in.
//
// Threads: one receive thread (takes from the free ring, puts on the filled
// ring, and keeps a batch of buffers as its own) and one send thread (the
// reverse, with a batch of its own); the rings order them. Each receives or
// sends a batch per system call, never waiting for more than is queued. The
// receive thread forwards a batch itself when its direction is idle: the
// filled ring empty, the send thread asleep on it (PacketRing::taker_idle)
// and no lasting backlog on the socket. The send thread announces its sleep
// only once it has sent every buffer of its batch, and only the receive
// thread's next put wakes it, so the datagrams of a pool are forwarded one
// batch at a time, in the order received, by one thread or the other, never
// both at once; that thread alone advances the tunnels' sequence windows and
// counters. Datagrams the receive thread checked but could not send at once
// (the send buffer filled) go to the send thread in order, marked as
// checked, and the send thread only sends them.
// The side's SPI tables, owned by the relay and changed under the side's
// mutex, are read here without it: the checks of a batch run inside a
// section of the side's Reclaimer, which keeps what a writer takes out
// meanwhile. So no forwarding thread waits for the walks over every tunnel
// (the check, the statistics, a removal) that hold the mutex long.
#pragma once

#include "DatagramBatch.h"
#include "Log.h"
#include "PacketForwarder.h"
#include "PacketRing.h"
#include "Reclaimer.h"
#include "SpiTable.h"
#include "UDPConnection.h"

#include <boost/log/attributes/attribute_name.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

class PacketForwarderPool {
public:
    using spi_map_t = SpiTable;
    using set_peer_t = void (UDPConnection::*)(boost::asio::ip::udp::endpoint);
    using get_peer_t = boost::asio::ip::udp::endpoint (UDPConnection::*)() const;

    // Datagrams with more queued behind them are still forwarded on the
    // receive thread, up to this many in a row: waking the send thread takes
    // about as long as forwarding that many (10 to 20 us), and a receive
    // thread woken late finds the next datagram of a steady stream queued
    // already. A backlog that outlasts them is a burst and gets both threads.
    // A batch received tells it: all but its last had more behind them, and
    // the last too when the batch was full.
    static constexpr unsigned INLINE_BACKLOG = 8;

    // send_socket is the relay's descriptor field, read when sending.
    // inline_backlog: as INLINE_BACKLOG; 1 hands every datagram with more
    // queued to the send thread.
    // reclaimer: the side's, which its SPI tables retire through.
    PacketForwarderPool(uint32_t slots, const std::string& name, Reclaimer& reclaimer,
                        spi_map_t& spi_map, spi_map_t& spi_clear_map, set_peer_t set_peer,
                        get_peer_t get_peer, const int& send_socket,
                        unsigned inline_backlog = INLINE_BACKLOG);
    ~PacketForwarderPool();

    PacketForwarderPool(const PacketForwarderPool&) = delete;
    PacketForwarderPool& operator=(const PacketForwarderPool&) = delete;

    void add_for_read(PacketForwarder* buffer) { free_ring.put(buffer); }
    PacketForwarder* fetch_for_read() { return free_ring.take(); }
    void add_for_write(PacketForwarder* buffer) { filled_ring.put(buffer); }
    void add_for_write_all(PacketForwarder* const* list, unsigned n) { filled_ring.put(list, n); }
    PacketForwarder* fetch_for_write() { return filled_ring.take(); }

    // Receive thread step: a batch received, then forwarded here or handed
    // to the send thread. False once stopped (a null buffer then tells the
    // send thread to end).
    bool read_packet_from(int socket);
    // Send thread step: the buffers waiting, up to a batch, checked (unless
    // marked checked) and sent; false on the null buffer.
    bool process_and_forward_packet();
    // Makes both steps end; the caller wakes the receive thread.
    void stop() { running.store(false); }

    const std::string& get_name() const { return name; }
    // Receive thread only: the send thread is asleep with nothing left to do.
    bool send_thread_idle() const { return filled_ring.taker_idle(); }
    int free_buffers() const { return free_ring.available(); }
    int filled_buffers() const { return filled_ring.available(); }
    // The buffers the receive thread holds; read once it has stopped.
    int receive_buffers() const { return static_cast<int>(incoming.size()); }

private:
    friend class PacketForwarder;

    // Checks list[0, n) in order, marking those to send with their
    // destination and moving them to the front; how many there are.
    unsigned check_all(PacketForwarder** list, unsigned n);
    // Forwards the first n held buffers on the receive thread: checks, then
    // sends that do not wait. What the send buffer had no room for goes to
    // the send thread, in order, marked as checked.
    void forward_inline(unsigned n);

    const uint32_t slots;
    const std::string name;
    const boost::log::attribute_name endpoint_attribute;  // "Udp" + name + "EndPoint"
    Reclaimer& reclaimer;
    spi_map_t& spi_map;
    spi_map_t& spi_clear_map;
    const set_peer_t set_peer;
    const get_peer_t get_peer;
    // This side's peer in what a check reads of the tunnel.
    const UDPConnection::endpoint UDPConnection::Seen::*const seen_peer;
    const int& send_socket;
    // The receive thread finds no free buffer only when every other one is
    // filled and waiting for the send thread: it sleeps at once, and is woken
    // when a batch is free again rather than for each buffer.
    static constexpr uint32_t FREE_WAKE_BATCH = 64;
    PacketRing free_ring;
    PacketRing filled_ring;
    std::vector<PacketForwarder*> buffers;
    const unsigned inline_backlog;
    DatagramBatch incoming;  // the receive thread's; out of both rings
    DatagramBatch outgoing;  // the send thread's, for sending only
    // Datagrams in a row found with more queued (the receive thread's).
    unsigned backlog;
    std::atomic<bool> running;
    logger_t lg;
};

}  // namespace vexa
