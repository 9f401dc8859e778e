// Random version-4 GUIDs in lower-case canonical text, as the test server's
// route groups hand out for request and client ids. Pure function; any thread.
#ifndef VARNEL_TESTING_SERVER_TEST_GUID_H_
#define VARNEL_TESTING_SERVER_TEST_GUID_H_

#include <string>

namespace Varnel::Testing {

// A new random GUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"); throws
// std::runtime_error when the random number generator fails.
std::string NewTestGuid();

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TEST_GUID_H_
