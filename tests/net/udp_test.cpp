// The gateway's datagrams as the platform receives them: what is dropped
// (an empty datagram) never holds the caller for longer than a bounded run.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket of the test's own on 127.0.0.1, its port in *port.
int loopback_socket(int* port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return -1;
    *port = ntohs(at.sin_port);
    return fd;
}

}  // namespace

// A flood of empty datagrams, then one that counts: the first receive gives
// up after a bounded run of dropped ones, and a later one reaches it.
TEST(UdpReceive, FloodOfDroppedDatagramsYieldsToTheCaller)
{
    int peer_port = 0;
    int peer = loopback_socket(&peer_port);
    ASSERT_GE(peer, 0);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    int h = udp_linux.open_to(4, loopback, peer_port, 0);
    ASSERT_GE(h, 0);
    unsigned char local[16] = {};
    int local_port = 0;
    ASSERT_EQ(udp_linux.local(h, local, &local_port), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(local_port));
    const int flood = 200;  // within the socket's default receive buffer
    for (int i = 0; i < flood; i++)
        ASSERT_EQ(::sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);

    unsigned char buf[16];
    udp_peer from{};
    EXPECT_EQ(udp_linux.receive(h, buf, sizeof buf, &from), 0) << "the whole flood was read in one call";
    int calls = 1;
    int got = 0;
    while (got == 0 && calls < flood) {
        got = udp_linux.receive(h, buf, sizeof buf, &from);
        calls++;
    }
    EXPECT_EQ(got, 1) << "the datagram after the flood never came";
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(from.port, peer_port);
    EXPECT_GT(calls, 2) << "a run of dropped datagrams is bounded, so the flood takes several calls";
    udp_linux.close(h);
    ::close(peer);
}
