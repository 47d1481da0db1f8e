-- Stops after a fixed number of answers (the first argument after --), so that counts of
-- system calls can be divided by an exact number of requests. Use with wrk -t1.
init = function(args)
  limit = tonumber(args[1]) or 20000
  answered = 0
end

response = function(status, headers, body)
  answered = answered + 1
  if answered >= limit then
    wrk.thread:stop()
  end
end
