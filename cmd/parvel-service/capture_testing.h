// Everything a test's code writes to a FILE*.
#ifndef PARVEL_CMD_PARVEL_SERVICE_CAPTURE_TESTING_H_
#define PARVEL_CMD_PARVEL_SERVICE_CAPTURE_TESTING_H_

#include <cstdio>
#include <string>

namespace parvel::service {

// Captures everything written to a FILE* in an anonymous temporary file that the destructor
// closes: get hands the stream to the code under test, and Text reads back all that was written.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::FILE* get() { return f_; }
  std::string Text() {
    // Flushing pushes buffered writes into the file, and the rewind makes the read start at the
    // beginning.
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace parvel::service

#endif  // PARVEL_CMD_PARVEL_SERVICE_CAPTURE_TESTING_H_
