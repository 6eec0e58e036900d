// The connection loop over plain TCP connections.

#include "platform/http/session_serve.h"

namespace vaxo::platform::http {

template Task<void> Serve(std::shared_ptr<Server::State>, std::shared_ptr<Conn>, PlainStream, std::string);

}  // namespace vaxo::platform::http
