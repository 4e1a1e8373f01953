# vorn_meter_target(<target>): marks <target> as metered code. Its sources are
# compiled through the metering pass (see metering-pass/). Until the pass is
# available this only records the mark.
function(vorn_meter_target target)
  set_property(TARGET ${target} PROPERTY VORN_METERED TRUE)
endfunction()
