-- Sends 16 requests for /ping in one write; wrk counts each answer.
init = function(args)
  local requests = {}
  for i = 1, 16 do
    requests[i] = wrk.format(nil, "/ping")
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
