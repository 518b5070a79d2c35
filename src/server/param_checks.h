// The parameter checks of the interfaces, as the interface table names them:
// each looks at a request's string parameters, may rewrite them (numbers as
// decimal), and answers the message of the first fault, or nothing.
#pragma once

#include <optional>
#include <string>

#include "frame/handler_result.h"

namespace tarnwick {

std::optional<std::string> CheckFixReloc(Params& p);
std::optional<std::string> CheckVAToFOA(Params& p);
std::optional<std::string> CheckRVAToFOA(Params& p);
std::optional<std::string> CheckFOAToVA(Params& p);
std::optional<std::string> CheckVAToRVA(Params& p);
std::optional<std::string> CheckRVAToVA(Params& p);
std::optional<std::string> CheckHexASCII(Params& p);
std::optional<std::string> CheckSearchSignature(Params& p);
std::optional<std::string> CheckSearchString(Params& p);
std::optional<std::string> CheckDisassembleCode(Params& p);
std::optional<std::string> CheckGetProcessAddress(Params& p);
std::optional<std::string> CheckAddCalculator(Params& p);
std::optional<std::string> CheckSubCalculator(Params& p);
// No parameters at all (the triage and resource decoding interfaces).
std::optional<std::string> CheckNoParameters(Params& p);
std::optional<std::string> CheckStrings(Params& p);
std::optional<std::string> CheckFileCheck(Params& p);
std::optional<std::string> CheckDisassemble(Params& p);
std::optional<std::string> CheckPage(Params& p);
std::optional<std::string> CheckYaraScan(Params& p);
std::optional<std::string> CheckResourceData(Params& p);

}  // namespace tarnwick
