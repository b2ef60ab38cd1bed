// A loopback TCP proxy that delays every byte by a fixed time in each direction, as a network
// with that one-way latency would: each chunk read is written to the other side once its delay
// has passed, in order. For the fetch cases that show what pipelining is worth.
//
//   qvmail_bench_delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS
//
// Prints "ready" once it listens on 127.0.0.1:LISTEN_PORT; serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool closed = false;
};

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads `from` and queues what it reads, stamped with the time it may leave.
void ReadSide(int from, Pipe& pipe, std::chrono::milliseconds delay) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (n <= 0) {
      pipe.closed = true;
      pipe.ready.notify_all();
      return;
    }
    pipe.chunks.emplace_back(Clock::now() + delay, std::string(buffer, static_cast<size_t>(n)));
    pipe.ready.notify_all();
  }
}

// Writes the queued chunks to `to` when they are due; shuts `to` down after the last.
void WriteSide(int to, Pipe& pipe) {
  for (;;) {
    std::unique_lock<std::mutex> lock(pipe.mutex);
    pipe.ready.wait(lock, [&] { return !pipe.chunks.empty() || pipe.closed; });
    if (pipe.chunks.empty()) {
      shutdown(to, SHUT_WR);
      return;
    }
    auto [due, data] = std::move(pipe.chunks.front());
    pipe.chunks.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

void Serve(int client, uint16_t target_port, std::chrono::milliseconds delay) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(target_port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(client);
    if (server >= 0) close(server);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
  std::thread t1(ReadSide, client, std::ref(*up), delay);
  std::thread t2(WriteSide, server, std::ref(*up));
  std::thread t3(ReadSide, server, std::ref(*down), delay);
  std::thread t4(WriteSide, client, std::ref(*down));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qvmail_bench_delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  const uint16_t target = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::chrono::milliseconds delay(std::atoi(argv[3]));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(Serve, client, target, delay).detach();
  }
}
