# The knowledge base names a dataset by 32 characters: letters and digits with one hyphen among
# them. An identifier of another form could only fail at run time, on every naming request and
# without a log line (a refused retrieval just means no candidates), so configuring stops instead.
function(gateway_check_dataset_id id)
  string(LENGTH "${id}" length)
  string(REGEX REPLACE "[^-]" "" hyphens "${id}")
  string(LENGTH "${hyphens}" hyphenCount)
  if(NOT id MATCHES "^[A-Za-z0-9-]*$")
    set(fault "it holds a character other than an ASCII letter, a digit or the hyphen")
  elseif(NOT length EQUAL 32)
    set(fault "it has ${length} characters")
  elseif(NOT hyphenCount EQUAL 1)
    set(fault "it has ${hyphenCount} hyphens")
  else()
    return()
  endif()
  message(FATAL_ERROR
    "GATEWAY_DATASET_ID \"${id}\" is not a dataset identifier of the knowledge base: one is "
    "exactly 32 characters, ASCII letters and digits with exactly one hyphen among them, and "
    "${fault}.")
endfunction()
