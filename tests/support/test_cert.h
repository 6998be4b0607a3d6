// A self-signed P-256 certificate and key for test servers, made once per
// process in a temporary folder of its own: <dir>/cert.pem and <dir>/key.pem.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::testing {

/// The folder, named after tag and the process; made on the first call.
inline std::string certDir(const std::string& tag) {
  static std::string dir = [&tag] {
    std::string d = (std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(d);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
        " -keyout " +
        d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl req failed";
    return d;
  }();
  return dir;
}

}  // namespace ostrel::testing
