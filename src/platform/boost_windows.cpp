// Boost.JSON and Boost.URL, compiled into the program where no built Boost library exists
// (the Windows cross build): each library's src.hpp holds all of its compiled parts.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
