#include "tool/ai_starter_status_fetch.h"

AiStarterStatusResult FetchAiStarterStatus() { return AiStarterStatusResult{}; }
