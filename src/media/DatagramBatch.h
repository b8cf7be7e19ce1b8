// Datagram buffers and the message headers that receive into them or send
// from them in one system call each (recvmmsg, sendmmsg): a relay thread's
// batch. The buffers it holds are out of both of its pool's rings.
//
// Threads: one thread's own (a pool's receive thread has one, its send
// thread another, which only sends).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

namespace vexa {

class PacketForwarder;

class DatagramBatch {
public:
    static constexpr unsigned SIZE = 32;

    DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // The buffers held, in order.
    unsigned size() const { return count; }
    PacketForwarder* operator[](unsigned i) const { return held[i]; }
    // Room for more: tail() is where up to room() of them go; grow(n) says
    // that n went there.
    unsigned room() const { return SIZE - count; }
    PacketForwarder** tail() { return held + count; }
    void grow(unsigned n)
    {
        // The slots past the end may still be set for buffers let go of.
        bound = bound < count ? bound : count;
        count += n;
    }
    // The first n have gone elsewhere.
    void remove_front(unsigned n);
    // Those marked checked have gone elsewhere; the rest keep their order.
    void remove_checked();

    // Receives into the buffers held, waiting for the first datagram only:
    // the others are what was queued behind it. Each received buffer gets
    // its length (a datagram longer than the buffer is cut), its sender and
    // no checked mark. How many were received, or -1 with errno.
    int receive(int socket);
    // Of the first n received, moves those of at least min_length bytes to
    // the front, in order; how many they are.
    unsigned keep_long(unsigned n, int min_length);
    // Sends list[0, n) in order, each unchanged to its source (a checked
    // buffer's destination). flags 0 waits for room; MSG_DONTWAIT does not.
    // How many are done, sent or failed for good (the result of a send is
    // not reported): fewer than n only without waiting, when the send
    // buffer filled, and then the rest are unsent.
    unsigned send(int socket, PacketForwarder* const* list, unsigned n, int flags);

private:
    PacketForwarder* held[SIZE];
    unsigned count;
    // Receive headers stay set for the buffers in their slots: a batch
    // forwarded where it was received keeps its buffers in place, so a
    // receive sets only the slots whose buffer changed and resets what the
    // kernel wrote into the others.
    mmsghdr in_headers[SIZE];
    iovec in_parts[SIZE];
    unsigned bound;    // slots [0, bound) are set for their buffers
    unsigned written;  // slots [0, written) were filled by the last receive
    mmsghdr out_headers[SIZE];
    iovec out_parts[SIZE];
};

}  // namespace vexa
