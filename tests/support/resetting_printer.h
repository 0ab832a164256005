/*
 * Accepts TCP connections on a thread of its own and resets each at once; port() tells where, or
 * is 0 when the socket could not be set up.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

#include <thread>

namespace bridge::test {

// A printer that resets every connection as it comes, from a thread of its
// own, so it does so before the sender has written much.
class ResettingPrinter
{
public:
    explicit ResettingPrinter(const char *address)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port in it stays 0, so bind picks a free one, which getsockname reads back.
        sockaddr_in where{};
        where.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &where.sin_addr);
        socklen_t size = sizeof where;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&where), size) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&where), &size) != 0)
            return;
        m_port = ntohs(where.sin_port);
        m_thread = std::thread([listener = m_listener] {
            for (;;) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0)
                    return;
                // Lingering for zero seconds makes close send a reset instead of an orderly end.
                const linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(connection);
            }
        });
    }
    // The shutdown wakes the blocked accept with an error, which ends the loop; the descriptor is
    // closed after the join, when the thread no longer uses it.
    ~ResettingPrinter()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

} // namespace bridge::test
