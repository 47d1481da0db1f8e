// The floor of an io_uring server: one ring, a multishot accept, a multishot receive per
// connection into a buffer ring shared by all of them, and the sends of a whole loop turn
// submitted together with the wait for the next completions, in one io_uring_enter. Each
// request also writes a canned access line to standard output: one write(2) per request, or
// with --batch-log one write of all the turn's lines before the turn's sends are submitted.
// A connection's first receive takes one buffer, so that a request that asks for the
// connection's end leaves nothing armed: its answer goes in a send linked to the close of
// the socket, and the connection costs an accept, a receive, a send and a close in the ring
// and no system call of its own. Like the epoll floor it parses nothing beyond telling
// "GET /ping " from anything else and seeing that header. Runs a loop for each CPU it may
// use, each with a ring and a listener of its own on 127.0.0.1:$PORT; bench/compare --floor
// runs it beside the epoll floor.
#include <liburing.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "canned.h"

namespace {

using namespace floor_server;

constexpr unsigned kEntries = 1024;
constexpr unsigned kBuffers = 256;  // a power of two, as the buffer ring needs
constexpr unsigned kBufferSize = 4096;
constexpr int kGroup = 0;

// What a completion is for, in the top byte of its user data; the socket below it.
enum Kind : std::uint64_t { kAccept = 1, kReceive = 2, kSend = 3, kClose = 4 };
std::uint64_t Tag(Kind kind, int fd) { return (static_cast<std::uint64_t>(kind) << 56) | static_cast<unsigned>(fd); }

struct Loop {
  io_uring ring;
  io_uring_buf_ring* buffers = nullptr;
  char* memory = nullptr;
  int listener = -1;
  bool batch_log = false;
  std::string lines;  // this turn's, with --batch-log

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {  // the submission queue is full: hand it over now
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
  }

  void Accept() {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_multishot_accept(sqe, listener, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, Tag(kAccept, listener));
  }

  // Multishot once the connection has shown it stays for more than one request.
  void Receive(int fd, bool first) {
    io_uring_sqe* sqe = Sqe();
    if (first) {
      io_uring_prep_recv(sqe, fd, nullptr, kBufferSize, 0);
    } else {
      io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    }
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, Tag(kReceive, fd));
  }

  void Send(int fd, std::string_view answer) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_send(sqe, fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, Tag(kSend, fd));
  }

  // The last answer, and the socket's close once it is sent: neither reports its success.
  void SendAndClose(int fd, std::string_view answer) {
    if (io_uring_sq_space_left(&ring) < 2) io_uring_submit(&ring);
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_send(sqe, fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    sqe->flags |= IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, Tag(kSend, fd));
    sqe = Sqe();
    io_uring_prep_close(sqe, fd);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(sqe, Tag(kClose, fd));
  }

  void GiveBack(unsigned id) {
    io_uring_buf_ring_add(buffers, memory + id * kBufferSize, kBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kBuffers), 0);
    io_uring_buf_ring_advance(buffers, 1);
  }

  void OnReceive(int fd, const io_uring_cqe& cqe) {
    const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
    if (cqe.res > 0) {
      const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
      const Answer answer = AnswerTo(std::string_view(memory + id * kBufferSize, static_cast<std::size_t>(cqe.res)));
      GiveBack(id);
      if (batch_log) {
        lines.append(answer.line);
      } else if (write(STDOUT_FILENO, answer.line.data(), answer.line.size()) < 0) {
        // standard output gone: the answers go on
      }
      // A multishot receive stays armed on a socket that ends; a single one has completed.
      if (answer.last && !more) return SendAndClose(fd, answer.bytes);
      Send(fd, answer.bytes);
      if (!more) Receive(fd, false);
      return;
    }
    // Out of buffers: the receive ended and is armed again. Anything else ends the socket.
    if (cqe.res == -ENOBUFS) return Receive(fd, false);
    if (!more) close(fd);
  }

  void Turn() {
    io_uring_cqe* cqe;
    unsigned seen = 0;
    unsigned head;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const Kind kind = static_cast<Kind>(cqe->user_data >> 56);
      const int fd = static_cast<int>(cqe->user_data & 0xffffffffu);
      if (kind == kAccept) {
        if (cqe->res >= 0) Receive(cqe->res, true);
        if (!(cqe->flags & IORING_CQE_F_MORE)) Accept();
      } else if (kind == kReceive) {
        OnReceive(fd, *cqe);
      } else if (kind == kClose) {
        close(fd);  // the send before it failed, and the close was cancelled with it
      }
    }
    io_uring_cq_advance(&ring, seen);
    if (!lines.empty()) {
      if (write(STDOUT_FILENO, lines.data(), lines.size()) < 0) {
        // as above
      }
      lines.clear();
    }
  }
};

int RunLoop(bool batch_log) {
  Loop loop;
  loop.batch_log = batch_log;
  loop.listener = ListenOnPort(0);
  if (loop.listener < 0) return Fail("listening on 127.0.0.1:$PORT");
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (int error = io_uring_queue_init_params(kEntries, &loop.ring, &params); error < 0) {
    params = {};
    if ((error = io_uring_queue_init_params(kEntries, &loop.ring, &params)) < 0) {
      errno = -error;
      return Fail("io_uring_queue_init_params");
    }
  }
  // liburing 2.3 has no io_uring_setup_buf_ring: the ring of buffer descriptors is mapped
  // here and registered.
  const std::size_t ring_size = kBuffers * sizeof(io_uring_buf);
  void* ring_memory = mmap(nullptr, ring_size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ring_memory == MAP_FAILED) return Fail("mmap");
  loop.buffers = static_cast<io_uring_buf_ring*>(ring_memory);
  io_uring_buf_ring_init(loop.buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uint64_t>(ring_memory);
  registration.ring_entries = kBuffers;
  registration.bgid = kGroup;
  if (int error = io_uring_register_buf_ring(&loop.ring, &registration, 0); error < 0) {
    errno = -error;
    return Fail("io_uring_register_buf_ring");
  }
  loop.memory = new char[kBuffers * kBufferSize];
  for (unsigned id = 0; id < kBuffers; ++id) loop.GiveBack(id);

  loop.Accept();
  for (;;) {
    int submitted = io_uring_submit_and_wait(&loop.ring, 1);
    if (submitted < 0 && submitted != -EINTR) {
      errno = -submitted;
      return Fail("io_uring_submit_and_wait");
    }
    loop.Turn();
  }
}

}  // namespace

int main(int argc, char** argv) { return RunLoops(RunLoop, argc, argv); }
