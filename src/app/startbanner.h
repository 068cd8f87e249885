#pragma once

// The ASCII-art picture written at start-up (27 lines joined by CR LF).
const char *start_banner();
