// The one translation unit that compiles Asio, Asio's SSL layer and Beast
// (the build defines *_SEPARATE_COMPILATION everywhere else).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
