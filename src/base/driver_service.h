#pragma once
// Stops and deletes the "GET_VT" driver service that an earlier run may have
// left behind. True exactly when the service could be opened.
bool RemoveGetVtDriverService();
