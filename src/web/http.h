// The HTTP facade over GNU libmicrohttpd, whole, for the workstation's handlers. Each piece has a
// header of its own:
//   url.h         percent-encoding, and query and form values
//   http_date.h   dates in HTTP headers
//   router.h      Request, Response, Upload and the route table
//   form.h        URL-encoded and multipart form bodies
//   multipart.h   the multipart reader under form.h
//   content.h     content with byte ranges and conditional requests
//   mhd_server.h  the loopback listener and the server, with its threads
#pragma once
#include "web/content.h"
#include "web/form.h"
#include "web/http_date.h"
#include "web/mhd_server.h"
#include "web/router.h"
#include "web/url.h"
