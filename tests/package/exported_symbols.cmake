# What LIBRARY exports: every flat function of the controller client with the process-wide state
# it shares, the CRC and the cipher, and the driver by the signatures that applications and
# pelorn_py call; nothing of its insides, neither the channel classes with their test seams nor
# the driver's helpers nor the template code it instantiates.
cmake_minimum_required(VERSION 3.22)
foreach(form raw demangled)
  set(flag "")
  if(form STREQUAL "demangled")
    set(flag -C)
  endif()
  execute_process(COMMAND nm -D ${flag} --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  # "address type name" per line: the names alone, one list entry each.
  string(REGEX REPLACE "[0-9a-f]* [A-Za-z] ([^\n]*)\n" "\\1\n" names "${listing}")
  string(REPLACE "\n" ";" ${form} "${names}")
  list(REMOVE_ITEM ${form} "")
endforeach()

set(flat_functions
  # Handles and connections
  _CreateRobotControl _DestroyRobotControl _create_robot_control_udp _destroy_robot_control_udp
  _OpenConnection _open_connection _CloseConnection _close_connection _GetSystemVersion
  _connect_rt_control _disconnect_rt_control _is_rt_connected
  # Real-time channel
  _set_rt_control_input _set_rt_control_output _start_rt_control _stop_rt_control _read_data_rt
  _servoj_rt _speedj_rt
  # Robot state, modes, stop and servo
  _GetRobotState _get_robot_state _SetRobotControl _set_robot_control _GetRobotMode _get_robot_mode
  _SetRobotMode _set_robot_mode _set_safety_mode _SetRobotSystem _set_robot_system
  _ManageAccessControl _manage_access_control _MoveStop _stop _servo_off _release_protective_stop
  # Monitoring getters
  _get_current_posj _get_current_velj _GetToolDigitalInput _get_tool_digital_input
  _get_tool_digital_output _GetCtrlBoxDigitalInput _get_digital_input _get_digital_output
  _GetCtrlBoxAnalogInput _get_analog_input _get_tool_analog_input _GetModbusValue _get_modbus_input
  # Output and mode setters
  _SetToolDigitalOutput _set_tool_digital_output _SetCtrlBoxDigitalOutput _set_digital_output
  _SetCtrlBoxAnalogOutput _set_analog_output _SetCtrlBoxAnalogInputType _set_mode_analog_input
  _SetCtrlBoxAnalogOutputType _set_mode_analog_output _set_mode_tool_analog_input
  _SetModbusValue _set_modbus_output _SetCurrentTool _set_tool _set_workpiece_weight)
set(c_names ${flat_functions} CheckNewFlange OnRTConnection FLANGEBOARD_VERSION
            Crc32 SEED_KeySchedKey SEED_Encrypt)

set(signatures
  "ostrel::drivers::is_realtime_kernel()"
  "ostrel::drivers::set_thread_priority(std::thread&)"
  "ostrel::drivers::ArvennDriver::ArvennDriver(std::shared_ptr<ostrel::Planner>, std::shared_ptr<ostrel::Robot>, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, bool, bool)"
  "ostrel::drivers::ArvennDriver::ArvennDriver(std::shared_ptr<ostrel::Planner>, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, bool, bool)"
  "ostrel::drivers::ArvennDriver::set_payload(float, std::array<float, 3ul>)"
  "ostrel::drivers::ArvennDriver::set_tool(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)"
  "ostrel::drivers::ArvennDriver::set_analog_mode(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, ostrel::drivers::ArvennDriver::AnalogMode const&)"
  "typeinfo for ostrel::drivers::ArvennDriver"
  "ostrel::drivers::Result::Success")

set(missing "")
foreach(name ${c_names})
  if(NOT name IN_LIST raw)
    list(APPEND missing ${name})
  endif()
endforeach()
foreach(signature ${signatures})
  if(NOT signature IN_LIST demangled)
    list(APPEND missing ${signature})
  endif()
endforeach()

# Of C++ only the driver's namespace and the logger's, and the wrapper of the two handles that the
# driver's installed header holds; the controller client is reached through its flat functions
# alone.
set(inside "")
foreach(symbol ${demangled})
  if(symbol IN_LIST c_names)
    continue()
  endif()
  if(NOT symbol MATCHES "^((vtable|typeinfo|typeinfo name) for )?ostrel::drivers::"
     AND NOT symbol MATCHES "^(guard variable for )?ostrel::log::"
     AND NOT symbol MATCHES "^((vtable|typeinfo|typeinfo name) for )?ArvennLink::CRobotLink(Ex|Slot)?(::|$)")
    list(APPEND inside ${symbol})
  endif()
endforeach()
# The driver's own helpers and the channels' test seams, by name.
foreach(word handover_lead playback_state_at request_time_slice join_thread sleep_resuming
             sleep_until_resuming _is_rt_start_acknowledged ConnectWithoutDispatchThread DispatchQueued
             GetReceiveFill GetUnfinishedBytes GetFramingCounters GetReceiveState Probe)
  foreach(symbol ${demangled})
    string(FIND "${symbol}" "${word}" at)
    if(NOT at EQUAL -1)
      list(APPEND inside ${symbol})
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES inside)
if(missing OR inside)
  list(LENGTH demangled count)
  list(JOIN missing "\n  " missing)
  list(JOIN inside "\n  " inside)
  message(FATAL_ERROR "${LIBRARY} exports ${count} symbols.\nMissing:\n  ${missing}\nExported from its insides:\n  ${inside}")
endif()
