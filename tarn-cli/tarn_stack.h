// The command-line front end (module tarn_stack): the whole public face of
// the library behind the tarn-cli executable, for the entry point and the
// tests.
//
// - parse_command_line / Arguments / ParseExit: the command line, its help,
//   version and usage errors (command_line.h), with the value parsers
//   parse_u32, parse_decimal, parse_symbol and parse_named_path
//   (value_parsers.h).
// - Command / dispatch: the command table, one record per command, and the
//   call of its handler (commands.h); CommandDefinition, HandlerResult and
//   print_line, what a command and its handler are made of
//   (command_definition.h); ArgumentRegistry, how a command declares its
//   arguments (argument_registry.h), with the shared --device option
//   (device_option.h) and the query options (query_options.h).
// - The handlers' file helpers (handler_files.h).
// - format_error_report: the report of a failed command (error_report.h).
// - parse_env_file / load_env_file / warn_if_cut_short: the ".env" file and
//   the bounds on what it may produce (env_file.h).
// - render_profile_html: the profile viewer page (profile_html.h), with the
//   positional arrays of its document declared once (document_layout.h).
#pragma once

#include "argument_registry.h"
#include "command_definition.h"
#include "command_line.h"
#include "commands.h"
#include "device_option.h"
#include "document_layout.h"
#include "env_file.h"
#include "error_report.h"
#include "handler_files.h"
#include "profile_html.h"
#include "query_options.h"
#include "value_parsers.h"
