#pragma once

// Resource ids of the host executable.
#define IDI_APP_ICON 101
